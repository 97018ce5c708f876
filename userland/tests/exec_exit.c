/* Run by t_exec's speed test through execve: exits at once. */
int main(void)
{
    return 0;
}
